'use strict';
// The shell runs each tool in a console window of its own that closes when the tool exits; with --wait
// the tool keeps it open until the user presses Enter. A closed or ended standard input ends the wait.

function waitForEnter() {
  process.stdout.write('\nPress Enter to close this window.\n');
  return new Promise((resolve) => {
    const stdin = process.stdin;
    const finish = () => {
      stdin.pause();
      resolve();
    };
    stdin.once('data', finish);
    stdin.once('end', finish);
    stdin.once('error', finish);
    stdin.resume();
  });
}

// Exits with the tool's code, after the wait when the command line asks for one.
async function finishTool(code, wait) {
  if (wait) await waitForEnter();
  process.exit(code);
}

module.exports = { finishTool };

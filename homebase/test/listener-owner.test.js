'use strict';
// Reading the systems' listener tables: which listeners take 127.0.0.1:8788 and whose they are. The live
// check runs in take-over.test.js; here the table layouts, including rows the reader must refuse.

const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { procListenerUids, ownerFromWindowsReport } = require('../src/listener-owner');

const HEADER = '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode';

// A row as Linux prints it (addresses as little-endian machines print them).
function row(local, state, uid) {
  const remote = local.length > 13 ? `${'0'.repeat(32)}:0000` : '00000000:0000';
  return `   0: ${local} ${remote} ${state} 00000000:00000000 00:00000000 00000000 ${uid} 0 1234 1 0 100 0 0 10 0`;
}

test('/proc/net/tcp rows: LISTEN on 8788 at an address that takes 127.0.0.1', { skip: os.endianness() !== 'LE' },
  () => {
    const cases = [
      // [what, rows, uids]
      ['127.0.0.1', [row('0100007F:2254', '0A', 1000)], [1000]],
      ['IPv4 wildcard', [row('00000000:2254', '0A', 0)], [0]],
      ['127.0.0.2 does not take 127.0.0.1', [row('0200007F:2254', '0A', 1000)], []],
      ['another port', [row('0100007F:2255', '0A', 1000)], []],
      ['a connection, not a listener', [row('0100007F:2254', '01', 1000)], []],
      ['IPv6 wildcard', [row(`${'0'.repeat(32)}:2254`, '0A', 7)], [7]],
      ['IPv4-mapped 127.0.0.1', [row('0000000000000000FFFF00000100007F:2254', '0A', 7)], [7]],
      ['IPv6 loopback does not take 127.0.0.1', [row('00000000000000000000000001000000:2254', '0A', 7)], []],
      ['two owners', [row('0100007F:2254', '0A', 1000), row('00000000:2254', '0A', 65534)], [1000, 65534]],
      ['no rows', [], []],
      ['short row', ['   0: 0100007F:2254 00000000:0000 0A'], null],
      ['address that is not hex', [row('0100007G:2254', '0A', 1000)], null],
      ['uid that is not a number', [row('0100007F:2254', '0A', 'x')], null],
    ];
    for (const [what, rows, uids] of cases) {
      assert.deepEqual(procListenerUids([HEADER, ...rows, ''].join('\n'), 8788), uids, what);
    }
  });

test('the Windows report: ours only when every listener that takes 127.0.0.1 runs as this user', () => {
  const me = 'me S-1-5-21-1-2-3-1001';
  const cases = [
    // [what, report, ours, reason]
    ['our listener on 127.0.0.1', [me, 'listener 127.0.0.1 400 S-1-5-21-1-2-3-1001'], true, /^$/],
    ['CR LF line ends', [me, 'listener 0.0.0.0 400 S-1-5-21-1-2-3-1001', ''].join('\r\n'), true, /^$/],
    ['another user\'s', [me, 'listener 127.0.0.1 500 S-1-5-21-1-2-3-1002'], false, /another user \(process 500/],
    ['the system\'s', [me, 'listener :: 4 S-1-5-18'], false, /another user \(process 4, S-1-5-18\)/],
    ['an owner that may not be read', [me, 'listener 0.0.0.0 600'], false, /process 600 .* cannot be read/],
    ['ours on IPv4, another on the IPv6 wildcard',
      [me, 'listener 0.0.0.0 400 S-1-5-21-1-2-3-1001', 'listener :: 500 S-1-5-18'], false, /another user/],
    ['ours on IPv4-mapped 127.0.0.1', [me, 'listener ::ffff:127.0.0.1 400 S-1-5-21-1-2-3-1001'], true, /^$/],
    ['only on ::1 and 127.0.0.2', [me, 'listener ::1 500 S-1-5-18', 'listener 127.0.0.2 500 S-1-5-18'], false,
      /cannot be established: no listener/],
    ['no listener', [me], false, /cannot be established: no listener/],
    ['no SID of our own', ['listener 127.0.0.1 400 S-1-5-21-1-2-3-1001'], false, /this user's SID/],
    ['an error instead of the report', [me, 'Get-NetTCPConnection : Access denied'], false, /unexpected line/],
  ];
  for (const [what, report, ours, reason] of cases) {
    const owner = ownerFromWindowsReport(Array.isArray(report) ? report.join('\n') : report);
    assert.equal(owner.ours, ours, what);
    assert.match(owner.why, reason, what);
  }
});

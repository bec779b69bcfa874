'use strict';
// Whose is the TCP listener that takes connections to 127.0.0.1 on a port? A tool that sends this user's
// access token asks first, as the shell does before its health request: a listener of another user, or one
// whose owner cannot be established, is sent nothing.
//
// Linux: the LISTEN rows of /proc/net/tcp and /proc/net/tcp6; a socket's uid must equal the effective uid.
// Windows: each listener's owning process and that process's user SID, from PowerShell (Get-NetTCPConnection
// and Win32_Process.GetOwnerSid); a process whose owner may not be read is not ours. Other systems: unknown.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

// The canonical forms (as the URL parser writes them) of the listening addresses that take a connection to
// 127.0.0.1: itself, the IPv4 wildcard, the IPv6 wildcard (dual-stack sockets take IPv4 too) and both
// IPv4-mapped.
const TAKES_IPV4_LOOPBACK = new Set(['127.0.0.1', '0.0.0.0', '[::]', '[::ffff:7f00:1]', '[::ffff:0:0]']);

function takesIpv4Loopback(address) {
  const family = net.isIP(address);
  if (family === 0) return false;
  return TAKES_IPV4_LOOPBACK.has(new URL(`http://${family === 6 ? `[${address}]` : address}/`).hostname);
}

// An address as /proc/net/tcp{,6} prints it: each 32-bit word of the network-order bytes printed as a
// host-order number. Null when it is not one.
function procAddress(hex) {
  if (!/^([0-9A-Fa-f]{8}|[0-9A-Fa-f]{32})$/.test(hex)) return null;
  const bytes = Buffer.alloc(hex.length / 2);
  for (let word = 0; word < bytes.length / 4; word++) {
    const value = parseInt(hex.slice(word * 8, word * 8 + 8), 16);
    if (os.endianness() === 'LE') bytes.writeUInt32LE(value, word * 4);
    else bytes.writeUInt32BE(value, word * 4);
  }
  if (bytes.length === 4) return Array.from(bytes).join('.');
  const groups = [];
  for (let i = 0; i < 16; i += 2) groups.push(bytes.readUInt16BE(i).toString(16));
  return groups.join(':');
}

// The uids of one table's LISTEN rows on `port` that take 127.0.0.1; null on a row that cannot be read.
function procListenerUids(table, port) {
  const uids = [];
  for (const line of table.split('\n').slice(1)) {
    if (line.trim() === '') continue;
    const fields = line.trim().split(/\s+/);
    if (fields.length < 8) return null;
    const [, local, , state, , , , uid] = fields;
    if (state !== '0A') continue; // TCP_LISTEN
    const [addressHex, portHex, extra] = local.split(':');
    const address = procAddress(addressHex);
    if (address === null || extra !== undefined || !/^[0-9A-Fa-f]{4}$/.test(portHex) || !/^\d+$/.test(uid)) {
      return null;
    }
    if (parseInt(portHex, 16) === port && takesIpv4Loopback(address)) uids.push(Number(uid));
  }
  return uids;
}

function unknown(why) {
  return { ours: false, why: `its owner cannot be established: ${why}` };
}

// Ours when at least one listener takes 127.0.0.1:port and every such listener is ours.
function judge(owners, isOurs, describe) {
  if (owners.length === 0) return unknown('no listener in the system\'s table takes connections to 127.0.0.1');
  const foreign = owners.find((owner) => !isOurs(owner));
  if (foreign !== undefined) return { ours: false, why: describe(foreign) };
  return { ours: true, why: '' };
}

function linuxOwner(port) {
  const uids = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let table;
    try {
      table = fs.readFileSync(file, 'latin1');
    } catch (err) {
      // Without IPv6 there is no tcp6 table, and no IPv6 listener either.
      if (file.endsWith('6') && err.code === 'ENOENT') continue;
      return unknown(`${file} cannot be read (${err.code})`);
    }
    const found = procListenerUids(table, port);
    if (found === null) return unknown(`${file} holds a row that cannot be read`);
    uids.push(...found);
  }
  const euid = process.geteuid();
  return judge(uids, (uid) => uid === euid, (uid) => `it belongs to another user (uid ${uid})`);
}

// Prints "me <sid>", then "listener <address> <pid> <sid>" per listener on the port (an empty SID when the
// owner may not be read).
function powershellReport(port) {
  return [
    '$ErrorActionPreference = "Stop"',
    '"me " + [Security.Principal.WindowsIdentity]::GetCurrent().User.Value',
    `foreach ($c in @(Get-NetTCPConnection -State Listen -LocalPort ${port} -ErrorAction SilentlyContinue)) {`,
    '  $p = Get-CimInstance Win32_Process -Filter ("ProcessId=" + $c.OwningProcess)',
    '  $sid = ""',
    '  if ($p) { $sid = [string](Invoke-CimMethod -InputObject $p -MethodName GetOwnerSid).Sid }',
    '  "listener " + $c.LocalAddress + " " + $c.OwningProcess + " " + $sid',
    '}',
  ].join('\n');
}

// The owner judged from powershellReport's output.
function ownerFromWindowsReport(text) {
  let me = null;
  const owners = [];
  for (const line of text.split(/\r?\n/)) {
    const fields = line.trim().split(/\s+/);
    if (fields[0] === 'me' && fields.length === 2) me = fields[1];
    else if (fields[0] === 'listener' && (fields.length === 3 || fields.length === 4)) {
      if (takesIpv4Loopback(fields[1])) owners.push({ pid: fields[2], sid: fields[3] || '' });
    } else if (fields[0] !== '') return unknown(`unexpected line from PowerShell: ${line.trim()}`);
  }
  if (!me) return unknown('PowerShell did not give this user\'s SID');
  return judge(owners, (owner) => owner.sid === me, (owner) => (owner.sid === ''
    ? `process ${owner.pid} holds it, and its user cannot be read (another user's, or the system's)`
    : `it belongs to another user (process ${owner.pid}, ${owner.sid})`));
}

function windowsOwner(port) {
  const root = process.env.SystemRoot || 'C:\\Windows';
  const powershell = path.win32.join(root, 'System32', 'WindowsPowerShell', 'v1.0', 'powershell.exe');
  let output;
  try {
    // Encoded, so that no quoting of the script's text can go wrong on the way.
    const script = Buffer.from(powershellReport(port), 'utf16le').toString('base64');
    output = execFileSync(powershell, ['-NoProfile', '-NonInteractive', '-EncodedCommand', script], {
      encoding: 'utf8', timeout: 30000, windowsHide: true, stdio: ['ignore', 'pipe', 'pipe'],
    });
  } catch (err) {
    return unknown(`PowerShell could not list the listeners (${err.code || `exit code ${err.status}`})`);
  }
  return ownerFromWindowsReport(output);
}

// { ours, why }: ours only when the listener that takes 127.0.0.1:port is known to be this user's; why
// says otherwise why not.
function listenerOwner(port) {
  if (process.platform === 'linux') return linuxOwner(port);
  if (process.platform === 'win32') return windowsOwner(port);
  return unknown(`there is no way to ask on ${process.platform}`);
}

module.exports = { listenerOwner, procListenerUids, ownerFromWindowsReport, takesIpv4Loopback };

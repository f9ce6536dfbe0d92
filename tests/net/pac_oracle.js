// Evaluates proxy auto-configuration scripts with Node's own engine, as an oracle for the client's
// evaluation. Reads {"now": <ms since 1970>, "cases": [{"script", "url", "host"}]} on standard input
// and writes one line per case: the answer read as "<TYPE> <host>:<port>" entries joined by " | "
// ("DIRECT" for a direct connection), or "ERROR" when the script fails, loops or answers no string.
// The helper functions are written here independently of the client's.
'use strict';
const vm = require('vm');
const net = require('net');
const os = require('os');
const { execFileSync } = require('child_process');

function helpers(now) {
  const days = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
  const months = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
  const toNumber = (ip) => ip.split('.').reduce((sum, octet) => sum * 256n + BigInt(octet), 0n);
  const dnsResolve = (host) => {
    if (net.isIPv4(String(host))) return String(host);
    try {
      // A name server that is slow to answer gives up within a second, well inside the bound below.
      const env = { ...process.env, RES_OPTIONS: 'timeout:1 attempts:1' };
      const out = execFileSync('getent', ['ahostsv4', String(host)], { encoding: 'utf8', env });
      const first = out.split('\n')[0].split(/\s+/)[0];
      return net.isIPv4(first) ? first : null;
    } catch (e) {
      return null;
    }
  };
  const clock = (args) => {
    const list = Array.from(args);
    const gmt = list.length > 0 && String(list[list.length - 1]).toUpperCase() === 'GMT';
    if (gmt) list.pop();
    const d = new Date(now);
    const get = (utc, local) => (gmt ? d[utc]() : d[local]());
    return {
      list,
      weekday: get('getUTCDay', 'getDay'),
      day: get('getUTCDate', 'getDate'),
      month: get('getUTCMonth', 'getMonth'),
      year: get('getUTCFullYear', 'getFullYear'),
      secondOfDay: get('getUTCHours', 'getHours') * 3600 + get('getUTCMinutes', 'getMinutes') * 60 + get('getUTCSeconds', 'getSeconds'),
      hour: get('getUTCHours', 'getHours'),
    };
  };
  const inRange = (v, lo, hi) => (lo <= hi ? lo <= v && v <= hi : v >= lo || v <= hi);
  return {
    isPlainHostName: (h) => !String(h).includes('.'),
    dnsDomainIs: (h, d) => String(h).endsWith(String(d)),
    localHostOrDomainIs: (h, hd) => String(h) === String(hd) || (!String(h).includes('.') && String(hd).startsWith(String(h) + '.')),
    dnsDomainLevels: (h) => (String(h).match(/\./g) || []).length,
    shExpMatch: (s, p) => new RegExp('^' + String(p).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$').test(String(s)),
    dnsResolve,
    isResolvable: (h) => dnsResolve(h) !== null,
    myIpAddress: () => {
      for (const list of Object.values(os.networkInterfaces()))
        for (const a of list) if (a.family === 'IPv4' && !a.internal) return a.address;
      return '127.0.0.1';
    },
    isInNet: (h, pattern, mask) => {
      const ip = dnsResolve(h);
      if (ip === null || !net.isIPv4(String(pattern)) || !net.isIPv4(String(mask))) return false;
      return (toNumber(ip) & toNumber(String(mask))) === (toNumber(String(pattern)) & toNumber(String(mask)));
    },
    weekdayRange: function () {
      const c = clock(arguments);
      const a = days.indexOf(String(c.list[0]).toUpperCase());
      const b = c.list.length > 1 ? days.indexOf(String(c.list[1]).toUpperCase()) : a;
      return a >= 0 && b >= 0 && c.list.length <= 2 && inRange(c.weekday, a, b);
    },
    timeRange: function () {
      const c = clock(arguments);
      const n = c.list.map(Number);
      if (n.some(isNaN)) return false;
      if (n.length === 1) return c.hour === n[0];
      if (n.length === 2) return inRange(c.hour, n[0], n[1] - 1);
      if (n.length === 4) return inRange(c.secondOfDay, n[0] * 3600 + n[1] * 60, n[2] * 3600 + n[3] * 60 + 59);
      if (n.length === 6) return inRange(c.secondOfDay, n[0] * 3600 + n[1] * 60 + n[2], n[3] * 3600 + n[4] * 60 + n[5]);
      return false;
    },
    dateRange: function () {
      const c = clock(arguments);
      const parts = c.list.map((v) => {
        const m = months.indexOf(String(v).toUpperCase());
        if (m >= 0) return ['month', m];
        if (!/^[0-9]+$/.test(String(v))) return null;
        return Number(v) > 31 ? ['year', Number(v)] : ['day', Number(v)];
      });
      if (parts.length === 0 || parts.length > 6 || parts.includes(null) || (parts.length > 1 && parts.length % 2)) return false;
      const half = parts.length === 1 ? 1 : parts.length / 2;
      const from = parts.slice(0, half), to = parts.length === 1 ? from : parts.slice(half);
      if (from.some((p, i) => p[0] !== to[i][0])) return false;
      const scale = { year: 10000, month: 100, day: 1 };
      const today = { year: c.year, month: c.month, day: c.day };
      const value = from.reduce((s, p) => s + today[p[0]] * scale[p[0]], 0);
      const lo = from.reduce((s, p) => s + p[1] * scale[p[0]], 0);
      const hi = to.reduce((s, p) => s + p[1] * scale[p[0]], 0);
      return from.some((p) => p[0] === 'year') ? lo <= value && value <= hi : inRange(value, lo, hi);
    },
    alert: () => {},
  };
}

function readAnswer(text) {
  const out = [];
  for (let item of text.split(';')) {
    item = item.trim();
    if (!item) continue;
    const words = item.split(/[ \t]+/);
    const keyword = words[0].toUpperCase();
    if (keyword === 'DIRECT') {
      if (words.length === 1) out.push('DIRECT');
      continue;
    }
    const type = { PROXY: 'HTTP', HTTP: 'HTTP', HTTPS: 'HTTPS', SOCKS: 'SOCKS', SOCKS5: 'SOCKS' }[keyword];
    if (!type || words.length !== 2) continue;
    const defaults = { HTTP: 80, HTTPS: 443, SOCKS: 1080 };
    const m = /^(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9._-]+))(?::([0-9]{1,5}))?$/.exec(words[1]);
    if (!m) continue;
    const host = m[1] !== undefined ? m[1] : m[2];
    if (m[1] !== undefined && !net.isIPv6(host)) continue;
    if (m[2] !== undefined && host.length > 253) continue;
    const port = m[3] === undefined ? defaults[type] : Number(m[3]);
    if (port < 1 || port > 65535) continue;
    out.push(type + ' ' + host + ':' + port);
  }
  return out.join(' | ');
}

const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
// Scripts that never end are told apart by this bound; it leaves room for the name lookups (each a
// getent process) of the scripts that do end, on a loaded machine.
const timeout = 5000;
for (const c of input.cases) {
  let line;
  try {
    const context = vm.createContext(helpers(input.now));
    vm.runInContext(c.script, context, { timeout });
    if (typeof context.FindProxyForURL !== 'function') throw new Error('no function');
    context.__url = c.url;
    context.__host = c.host;
    const answer = vm.runInContext('FindProxyForURL(__url, __host)', context, { timeout });
    if (typeof answer !== 'string') throw new Error('not a string');
    line = readAnswer(answer);
  } catch (e) {
    line = 'ERROR';
  }
  process.stdout.write(line + '\n');
}

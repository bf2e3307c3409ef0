#!/usr/bin/env node
// A client of gazerelay: connects to port 3491, asks for gaze-tracking lines
// (E+) and gaze points (G+), and prints one event per line:
//
//     user present | user absent | gaze tracked | gaze lost | point X Y
//
// then "end" when the run is over. With --count N it ends the run itself after
// N events, by sending X. Plain Node.js: no package needed.
//
//     node gazerelay_client.js --count 100
'use strict';

const net = require('net');

const PORT = 3491;

const TOKENS = {
  UP: { type: 'presence', present: true },
  UN: { type: 'presence', present: false },
  GT: { type: 'tracking', tracked: true },
  GN: { type: 'tracking', tracked: false },
};

// One report line without its CR LF; null for a line this client does not know.
function parseLine(line) {
  if (Object.prototype.hasOwnProperty.call(TOKENS, line)) return TOKENS[line];
  const parts = line.split(' ');
  if (parts.length === 3 && parts[0] === 'GP' && /^-?\d+$/.test(parts[1]) && /^-?\d+$/.test(parts[2])) {
    // Whole screen pixels, possibly off screen or negative ("-0" is 0).
    return { type: 'point', x: Number(parts[1]) + 0, y: Number(parts[2]) + 0 };
  }
  return null;
}

function describe(event) {
  switch (event.type) {
    case 'presence': return event.present ? 'user present' : 'user absent';
    case 'tracking': return event.tracked ? 'gaze tracked' : 'gaze lost';
    default: return `point ${event.x} ${event.y}`;
  }
}

// Connects, retrying while the port is closed: between runs the relay takes a
// few seconds to listen again.
function connect(host, port, retryMs) {
  const deadline = Date.now() + retryMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = net.createConnection({ host, port });
      socket.once('connect', () => {
        socket.removeAllListeners('error');
        resolve(socket);
      });
      socket.once('error', (error) => {
        socket.destroy();
        if (error.code === 'ECONNREFUSED' && Date.now() < deadline) setTimeout(attempt, 200);
        else reject(error);
      });
    };
    attempt();
  });
}

const USAGE = 'usage: node gazerelay_client.js [--host H] [--port P] [--count N] [--retry SECONDS]';

const HELP = `${USAGE}

Prints gazerelay's events, one a line: user present, user absent, gaze
tracked, gaze lost, point X Y; then "end" when the run is over.

options:
  --host H           the relay's host (default 127.0.0.1)
  --port P           the relay's port (default ${PORT})
  --count N          end the run after N events by sending X (default 0: run
                     until the relay ends it)
  --retry SECONDS    keep trying to connect for up to SECONDS (default 0)
  --help, -h         this text
`;

// The options, or a text saying what is wrong with them.
function parseArguments(argv) {
  const options = { host: '127.0.0.1', port: PORT, count: 0, retry: 0, help: false };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      options.help = true;
      continue;
    }
    const name = arg.startsWith('--') ? arg.slice(2) : '';
    if (!['host', 'port', 'count', 'retry'].includes(name)) return `unknown option '${arg}'`;
    if (i + 1 >= argv.length) return `${arg} needs a value`;
    const value = argv[(i += 1)];
    if (name === 'host') {
      options.host = value;
      continue;
    }
    const number = value.trim() === '' ? NaN : Number(value);
    const whole = name !== 'retry';
    if (!Number.isFinite(number) || number < 0 || (whole && !Number.isInteger(number)) ||
        (name === 'port' && (number < 1 || number > 65535))) {
      return name === 'port' ? '--port takes 1 to 65535'
        : `${arg} takes ${whole ? 'a whole number' : 'a number'} of 0 or more`;
    }
    options[name] = number;
  }
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  if (typeof options === 'string') {
    console.error(`gazerelay_client.js: ${options}\n${USAGE}`);
    return 2;
  }
  if (options.help) {
    process.stdout.write(HELP);
    return 0;
  }
  let socket;
  try {
    socket = await connect(options.host, options.port, options.retry * 1000);
  } catch (error) {
    console.error(`gazerelay_client: cannot connect to ${options.host}:${options.port}: ${error.message}`);
    return 1;
  }

  let pending = '';
  let seen = 0;
  let ending = false;
  const endRun = () => {
    if (ending) return;
    ending = true;
    // Nothing more is sent after X; the relay then closes the connection.
    socket.write('X\r\n');
  };

  socket.setEncoding('latin1');
  socket.write('E+\r\n');
  socket.write('G+\r\n');
  socket.on('data', (chunk) => {
    if (ending) return;  // what still comes after X is dropped
    pending += chunk;
    let end;
    while (!ending && (end = pending.indexOf('\r\n')) >= 0) {
      const event = parseLine(pending.slice(0, end));
      pending = pending.slice(end + 2);
      if (event === null) continue;
      console.log(describe(event));
      seen += 1;
      if (seen === options.count) endRun();
    }
  });
  process.once('SIGINT', endRun);

  await new Promise((resolve) => {
    socket.on('close', resolve);
    // A reset (the relay closed while bytes were in flight) ends the run too.
    socket.on('error', () => {});
  });
  process.removeListener('SIGINT', endRun);
  console.log('end');
  return 0;
}

main().then((status) => { process.exitCode = status; });

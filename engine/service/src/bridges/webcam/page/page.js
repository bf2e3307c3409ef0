// The calibration page gaze-engine serves for its webcam source. The estimator
// runs here, in the browser; only points and states go to the engine, over the
// WebSocket on /gaze of the origin that served this page.
//
// The page's address holds the run's token (/TOKEN/). The page proves it knows
// the token without sending it, and sends nothing until the server has proved
// the same: whoever holds the port while gaze-engine is away gets no gaze.
'use strict';

const CALIBRATION_POINTS = [
  [0.1, 0.1], [0.5, 0.1], [0.9, 0.1],
  [0.1, 0.5], [0.5, 0.5], [0.9, 0.5],
  [0.1, 0.9], [0.5, 0.9], [0.9, 0.9],
];
const CLICKS_PER_TARGET = 5;
const VALIDATION_POINTS = [[0.5, 0.5], [0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
// Samples count only once the estimator has caught up with the eyes: they
// land on a new target within about 300 ms, but the estimator's own filter
// then takes some twenty predictions to follow them: a second at the twenty
// a second it makes without a GPU. Sampling sooner measures that lag, not
// the calibration.
const VALIDATION_SETTLE_MS = 1000;
const VALIDATION_SAMPLE_MS = 1400;
// The engine treats a second without a message as a page gone away.
const STATUS_INTERVAL_MS = 250;
const RECONNECT_MS = 1000;
// Until gaze-engine says otherwise: a 24-inch 16:9 screen seen from 60 cm,
// and calibrations within 5 degrees pass.
const DEFAULT_SETTINGS = {screenDiagonalIn: 24, viewingDistanceCm: 60, maxErrorDeg: 5};

const element = (id) => document.getElementById(id);

// What the page is doing, read by people through the texts and by the
// browser test through window.gazePage.
const page = {
  phase: 'intro', // intro, starting, calibration, validation, tracking
  target: null, // {x, y} in viewport pixels while a target is shown
  validationErrorPx: null,
  // {accuracyPx, precisionPx, accuracyDeg, precisionDeg, passed} once measured.
  validation: null,
  engineConnected: false,
  engineRefused: false, // a server that could not prove it is gaze-engine
};
window.gazePage = page;

// ---- The link to the engine ----

const TOKEN = location.pathname.split('/')[1] || '';
let settings = DEFAULT_SETTINGS;
let socket = null;
let trusted = false; // the server on the socket proved it knows the token
let lastSentAt = 0;
let lastStatus = 'noface';

// The state without a point: a prediction is sent once, when it is made, so
// the status tick never hands the engine an old point as a new one. Before a
// calibration has passed there is no gaze to speak of, only a face.
function currentState() {
  if (document.hidden) {
    return 'hidden';
  }
  if (lastStatus.startsWith('gaze')) {
    return calibrationPassed() ? 'tracked' : 'face';
  }
  return lastStatus;
}

function calibrationPassed() {
  return Boolean(page.validation && page.validation.passed) && page.phase === 'tracking';
}

function send(message) {
  if (trusted && socket && socket.readyState === WebSocket.OPEN) {
    socket.send(message);
    lastSentAt = performance.now();
  }
}

function showEngineStatus() {
  const status = element('engine-status');
  if (page.engineRefused) {
    status.textContent =
      'Something other than gaze-engine answered at this address and could not prove it ' +
      'knows this page\'s token, so nothing was sent to it and the page stopped trying. ' +
      'Close this page and open the address gaze-engine prints when it starts.';
  } else if (!socket) {
    status.textContent = 'Start connects to gaze-engine.';
  } else {
    status.textContent = page.engineConnected
      ? 'Connected to gaze-engine.'
      : 'gaze-engine is not reachable (it may have stopped; after a restart, open the new ' +
        'address it prints; or another page is already connected to it). Trying again every ' +
        'second.';
  }
  status.classList.toggle('error', page.engineRefused || (Boolean(socket) && !page.engineConnected));
}

const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0'))
  .join('');

async function hmac(message) {
  const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(TOKEN),
                                            {name: 'HMAC', hash: 'SHA-256'}, false, ['sign']);
  return hex(await crypto.subtle.sign('HMAC', key, new TextEncoder().encode(message)));
}

// Told once the server has proved itself: where the page stands, the
// calibration that passed first, so the engine passes its points again.
function greet() {
  const v = page.validation;
  if (v && calibrationPassed()) {
    send(`validation ${v.accuracyPx} ${v.precisionPx} ${v.accuracyDeg} ${v.precisionDeg}`);
  }
  send(currentState());
}

async function connect() {
  trusted = false;
  const nonce = hex(crypto.getRandomValues(new Uint8Array(16)));
  const proof = await hmac(`gaze-engine page ${nonce}`);
  const expected = await hmac(`gaze-engine engine ${nonce}`);
  const current = new WebSocket(`ws://${location.host}/gaze?nonce=${nonce}&proof=${proof}`);
  socket = current;
  let first = true;
  current.onopen = () => {
    page.engineConnected = true;
    showEngineStatus();
  };
  current.onclose = () => {
    page.engineConnected = false;
    trusted = false;
    showEngineStatus();
    if (!page.engineRefused) {
      setTimeout(connect, RECONNECT_MS);
    }
  };
  current.onmessage = (event) => {
    const words = String(event.data).split(' ');
    if (first) {
      first = false;
      if (words.length === 2 && words[0] === 'proof' && words[1] === expected) {
        trusted = true;
        greet();
      } else {
        page.engineRefused = true;
        current.close();
        showEngineStatus();
      }
      return;
    }
    if (trusted && words[0] === 'settings' && words.length === 4) {
      const [diagonal, distance, limit] = words.slice(1).map(Number);
      if ([diagonal, distance, limit].every((n) => Number.isFinite(n) && n > 0)) {
        settings = {screenDiagonalIn: diagonal, viewingDistanceCm: distance, maxErrorDeg: limit};
      }
    }
  };
}

// Silence tells the engine the page is gone. A hidden page says so each
// time the browser lets its (slowed) timers run.
setInterval(() => {
  if (performance.now() - lastSentAt >= STATUS_INTERVAL_MS) {
    send(currentState());
  }
}, STATUS_INTERVAL_MS / 2);

document.addEventListener('visibilitychange', () => {
  element('hidden-warning').hidden = !document.hidden;
  send(document.hidden ? 'hidden' : 'visible');
});

// ---- The estimator ----

// Whether the estimator found a face in its latest frame: its gaze listener
// gets no prediction both without a face and before any calibration, and the
// engine must tell the two apart.
let faceInLastFrame = false;
const validationSamples = [];

function watchForFace() {
  const tracker = webgazer.getTracker();
  const findEyes = tracker.getEyePatches.bind(tracker);
  tracker.getEyePatches = async (...args) => {
    const eyes = await findEyes(...args);
    faceInLastFrame = Boolean(eyes);
    return eyes;
  };
}

function onPrediction(prediction) {
  const previousState = currentState();
  if (prediction && faceInLastFrame) {
    const x = prediction.x / window.innerWidth;
    const y = prediction.y / window.innerHeight;
    lastStatus = `gaze ${x.toFixed(5)} ${y.toFixed(5)}`;
    if (page.phase === 'validation') {
      validationSamples.push({x: prediction.x, y: prediction.y, at: performance.now()});
    }
  } else {
    lastStatus = faceInLastFrame ? 'face' : 'noface';
  }
  // Every point of a passed calibration goes at once; an unchanged state
  // waits for the status tick.
  if (document.hidden) {
    return;
  }
  if (lastStatus.startsWith('gaze') && calibrationPassed()) {
    send(lastStatus);
  } else if (currentState() !== previousState) {
    send(currentState());
  }
}

function describeCameraFailure(error) {
  switch (error && error.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return 'The camera was refused. Allow this page to use the camera (the camera icon in ' +
             'the address bar), then press Start again.';
    case 'NotFoundError':
    case 'OverconstrainedError':
      return 'No camera was found. Connect one, then press Start again.';
    case 'NotReadableError':
      return 'The camera is in use by another program. Close it, then press Start again.';
    default:
      return `The camera could not be started: ${error}`;
  }
}

let estimatorStarted = false;

async function startEstimator() {
  if (estimatorStarted) {
    return true;
  }
  // The face mesh files come from this engine, not from the network.
  webgazer.params.faceMeshSolutionPath = './webgazer/mediapipe/face_mesh';
  watchForFace();
  try {
    await webgazer.setRegression('ridge').setGazeListener(onPrediction).begin();
  } catch (error) {
    const status = element('camera-status');
    status.textContent = describeCameraFailure(error);
    status.classList.add('error');
    return false;
  }
  element('camera-status').textContent = '';
  webgazer.showPredictionPoints(element('show-dot').checked);
  estimatorStarted = true;
  return true;
}

// The camera's picture with the face the estimator found, for sitting right;
// hidden while targets are shown, where it would cover one. (The estimator's
// own showVideoPreview(false) also clears the setting that showVideoPreview(true)
// needs, so the three parts are switched one by one.)
function showCamera(visible) {
  webgazer.showVideo(visible);
  webgazer.showFaceOverlay(visible);
  webgazer.showFaceFeedbackBox(visible);
}

// ---- Calibration and validation ----

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const sleepUntil = (at) => sleep(Math.max(0, at - performance.now()));

function showTarget([fx, fy], validation) {
  const target = element('target');
  page.target = {x: Math.round(fx * window.innerWidth), y: Math.round(fy * window.innerHeight)};
  target.style.left = `${page.target.x}px`;
  target.style.top = `${page.target.y}px`;
  target.classList.toggle('validation', validation);
  target.hidden = false;
}

function hideTarget() {
  element('target').hidden = true;
  page.target = null;
}

function clicksOnTarget(count) {
  const target = element('target');
  return new Promise((resolve) => {
    let clicks = 0;
    const onClick = () => {
      clicks += 1;
      target.style.opacity = String(1 - (0.6 * clicks) / count);
      if (clicks === count) {
        target.removeEventListener('click', onClick);
        target.style.opacity = '';
        resolve();
      }
    };
    target.addEventListener('click', onClick);
  });
}

async function calibrate() {
  page.phase = 'calibration';
  for (let i = 0; i < CALIBRATION_POINTS.length; i += 1) {
    element('progress').textContent =
      `Calibration: look at the red target and click it ${CLICKS_PER_TARGET} times ` +
      `(${i + 1} of ${CALIBRATION_POINTS.length})`;
    showTarget(CALIBRATION_POINTS[i], false);
    await clicksOnTarget(CLICKS_PER_TARGET);
  }
  hideTarget();
}

// Degrees of visual angle that `px` viewport pixels span at the viewing
// distance, from the screen's size (the page is fullscreen, so a pixel of
// the viewport is one of the screen).
function degrees(px) {
  const pitchCm = (settings.screenDiagonalIn * 2.54) / Math.hypot(screen.width, screen.height);
  return (Math.atan((px * pitchCm) / settings.viewingDistanceCm) * 180) / Math.PI;
}

// Accuracy: the mean distance, in viewport pixels, between the predictions
// and the target the user looked at. Precision: the RMS distance from one
// prediction to the next on the same target. Over every target that got
// predictions; null when none did.
async function validate() {
  page.phase = 'validation';
  // The pointer is not where the eyes are now: it must not teach the estimator.
  webgazer.removeMouseEventListeners();
  const errors = [];
  const steps = [];
  // Each target's times are reckoned from the validation's start: timers
  // that fire late under load (the estimator keeps the page busy) then delay
  // no later target, and each target is shown for as long as the user
  // expects.
  const start = performance.now();
  const period = VALIDATION_SETTLE_MS + VALIDATION_SAMPLE_MS;
  for (let i = 0; i < VALIDATION_POINTS.length; i += 1) {
    element('progress').textContent =
      `Validation: look at the green target (${i + 1} of ${VALIDATION_POINTS.length})`;
    showTarget(VALIDATION_POINTS[i], true);
    const {x, y} = page.target;
    validationSamples.length = 0;
    const from = start + i * period + VALIDATION_SETTLE_MS;
    const until = from + VALIDATION_SAMPLE_MS;
    await sleepUntil(until);
    const held = validationSamples.filter((sample) => sample.at >= from && sample.at < until);
    held.forEach((sample, k) => {
      errors.push(Math.hypot(sample.x - x, sample.y - y));
      if (k > 0) {
        steps.push((sample.x - held[k - 1].x) ** 2 + (sample.y - held[k - 1].y) ** 2);
      }
    });
  }
  hideTarget();
  webgazer.addMouseEventListeners();
  if (errors.length === 0) {
    return null;
  }
  const accuracy = errors.reduce((sum, e) => sum + e, 0) / errors.length;
  const precision = steps.length ? Math.sqrt(steps.reduce((sum, s) => sum + s, 0) / steps.length)
    : 0;
  return {
    accuracyPx: Math.round(accuracy),
    precisionPx: Math.round(precision),
    accuracyDeg: Number(degrees(accuracy).toFixed(2)),
    precisionDeg: Number(degrees(precision).toFixed(2)),
    passed: degrees(accuracy) <= settings.maxErrorDeg,
  };
}

function describeValidation(v) {
  if (v === null) {
    return 'Validation found no face, so no error could be measured: check the light and ' +
           'your distance, then recalibrate.';
  }
  const figures = `accuracy ${v.accuracyPx} px (${v.accuracyDeg.toFixed(1)}°), precision ` +
                  `${v.precisionPx} px (${v.precisionDeg.toFixed(1)}°)`;
  if (v.passed) {
    return `Calibration passed: ${figures}. Your gaze now goes to gaze-engine.`;
  }
  return `Calibration failed: ${figures}; the limit is ${settings.maxErrorDeg}°, so gaze-engine ` +
         'gets no gaze from it. Light your face evenly from the front, sit at arm\'s length, ' +
         'keep your head still, then press Recalibrate.';
}

async function enterFullscreen() {
  // Refused fullscreen is no reason to stop: the viewport is then the window.
  try {
    if (!document.fullscreenElement) {
      await document.documentElement.requestFullscreen();
    }
  } catch (error) {
    console.log(`fullscreen refused: ${error}`);
  }
}

async function run(clearFirst) {
  element('start').disabled = true;
  element('recalibrate').disabled = true;
  page.phase = 'starting';
  page.validation = null;
  send('calibrating');
  if (!socket) {
    connect();
    showEngineStatus();
  }
  await enterFullscreen();
  if (!(await startEstimator())) {
    page.phase = 'intro';
    element('start').disabled = false;
    return;
  }
  if (clearFirst) {
    await webgazer.clearData();
  }
  element('intro').hidden = true;
  element('progress').hidden = false;
  showCamera(false);
  await calibrate();
  const validation = await validate();
  element('progress').hidden = true;
  element('intro').hidden = false;
  showCamera(true);
  page.validation = validation;
  page.validationErrorPx = validation && validation.accuracyPx;
  element('result').textContent = describeValidation(validation);
  element('result').classList.toggle('error', !(validation && validation.passed));
  page.phase = 'tracking';
  if (validation !== null) {
    const v = validation;
    send(`validation ${v.accuracyPx} ${v.precisionPx} ${v.accuracyDeg} ${v.precisionDeg}`);
  }
  send(currentState());
  element('start').hidden = true;
  element('recalibrate').hidden = false;
  element('recalibrate').disabled = false;
}

element('start').addEventListener('click', () => run(false));
// Recalibrating forgets the stored clicks, which belonged to another sitting.
element('recalibrate').addEventListener('click', () => run(true));
element('show-dot').addEventListener('change', (event) => {
  if (estimatorStarted) {
    webgazer.showPredictionPoints(event.target.checked);
  }
});

showEngineStatus();

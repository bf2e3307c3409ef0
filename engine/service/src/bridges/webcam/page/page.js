// The calibration page gaze-engine serves for its webcam source. The estimator
// runs here, in the browser; only points and states go to the engine, over the
// WebSocket on /gaze of the origin that served this page.
'use strict';

const CALIBRATION_POINTS = [
  [0.1, 0.1], [0.5, 0.1], [0.9, 0.1],
  [0.1, 0.5], [0.5, 0.5], [0.9, 0.5],
  [0.1, 0.9], [0.5, 0.9], [0.9, 0.9],
];
const CLICKS_PER_TARGET = 5;
const VALIDATION_POINTS = [[0.5, 0.5], [0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]];
// The eyes need a moment to land on a new target before their samples count.
const VALIDATION_SETTLE_MS = 600;
const VALIDATION_SAMPLE_MS = 1400;
// The engine treats a second without a message as a page gone away.
const STATUS_INTERVAL_MS = 250;
const RECONNECT_MS = 1000;

const element = (id) => document.getElementById(id);

// What the page is doing, read by people through the texts and by the
// browser test through window.gazePage.
const page = {
  phase: 'intro', // intro, starting, calibration, validation, tracking
  target: null, // {x, y} in viewport pixels while a target is shown
  validationErrorPx: null,
  engineConnected: false,
};
window.gazePage = page;

// ---- The link to the engine ----

let socket = null;
let lastSentAt = 0;
let lastStatus = 'noface';

// The state without a point: a prediction is sent once, when it is made, so
// the status tick never hands the engine an old point as a new one.
function currentState() {
  return lastStatus.startsWith('gaze') ? 'tracked' : lastStatus;
}

function send(message) {
  if (socket && socket.readyState === WebSocket.OPEN) {
    socket.send(message);
    lastSentAt = performance.now();
  }
}

function showEngineStatus() {
  const status = element('engine-status');
  status.textContent = page.engineConnected
    ? 'Connected to gaze-engine.'
    : 'gaze-engine is not reachable (it may have stopped, or another page is already ' +
      'connected to it). Trying again every second.';
  status.classList.toggle('error', !page.engineConnected);
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/gaze`);
  socket.onopen = () => {
    page.engineConnected = true;
    showEngineStatus();
    send(document.hidden ? 'hidden' : currentState());
  };
  socket.onclose = () => {
    page.engineConnected = false;
    showEngineStatus();
    setTimeout(connect, RECONNECT_MS);
  };
  // The engine may greet the page; nothing it says needs an answer.
  socket.onmessage = () => {};
}

// Silence tells the engine the page is gone, so a hidden page, whose timers
// the browser slows and whose estimator stops, sends nothing at all.
setInterval(() => {
  if (!document.hidden && performance.now() - lastSentAt >= STATUS_INTERVAL_MS) {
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
  const previousStatus = lastStatus;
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
  // Every point goes at once; an unchanged state waits for the status tick.
  if (!document.hidden && (lastStatus.startsWith('gaze') || lastStatus !== previousStatus)) {
    send(lastStatus);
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

// The mean distance, in viewport pixels, between the predictions and the
// target the user looked at, over every target that got predictions.
async function validate() {
  page.phase = 'validation';
  // The pointer is not where the eyes are now: it must not teach the estimator.
  webgazer.removeMouseEventListeners();
  const errors = [];
  for (let i = 0; i < VALIDATION_POINTS.length; i += 1) {
    element('progress').textContent =
      `Validation: look at the green target (${i + 1} of ${VALIDATION_POINTS.length})`;
    showTarget(VALIDATION_POINTS[i], true);
    const {x, y} = page.target;
    validationSamples.length = 0;
    await sleep(VALIDATION_SETTLE_MS);
    const from = performance.now();
    await sleep(VALIDATION_SAMPLE_MS);
    for (const sample of validationSamples) {
      if (sample.at >= from) {
        errors.push(Math.hypot(sample.x - x, sample.y - y));
      }
    }
  }
  hideTarget();
  webgazer.addMouseEventListeners();
  if (errors.length === 0) {
    return null;
  }
  return Math.round(errors.reduce((sum, e) => sum + e, 0) / errors.length);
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
  const meanError = await validate();
  element('progress').hidden = true;
  element('intro').hidden = false;
  showCamera(true);
  page.validationErrorPx = meanError;
  element('result').textContent = meanError === null
    ? 'Validation found no face, so no error could be measured: check the light and ' +
      'your distance, then recalibrate.'
    : `Validation: mean error ${meanError} px. Typical for a webcam is 100 to 200 px.`;
  if (meanError !== null) {
    send(`validation ${meanError}`);
  }
  page.phase = 'tracking';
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
connect();

// The harness page: the real page, with the frame's services reachable by the browser tests.
import * as dialogs from '../../src/kit/dialogs.js';
import { showToast } from '../../src/kit/toast.js';
import { withBusy } from '../../src/kit/busy.js';
import { call } from '../../src/state/bridge.js';
import { foregroundRefresh } from '../../src/kit/render.js';
import { start } from '../../src/app.js';

window.__services = {
  ...dialogs,
  showToast,
  withBusy,
  call,
  foregroundRefresh,
  // Keeps what a service resolved with, for the test to read.
  results: [],
  track(promise) {
    promise.then((value) => window.__services.results.push({ value }));
  },
};
start();

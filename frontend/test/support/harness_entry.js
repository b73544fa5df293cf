// The harness page: the real page, with the frame's services reachable by the browser tests.
import * as dialogs from '../../src/dialogs.js';
import { showToast } from '../../src/toast.js';
import { withBusy } from '../../src/busy.js';
import { call } from '../../src/bridge.js';
import { foregroundRefresh, start } from '../../src/app.js';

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

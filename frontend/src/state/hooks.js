// What the frame and the dialogs call in the screens above them: the app hands these in at start
// (see start() in app.js); until then each does nothing.
export const hooks = {
  // Shows the developer console when no dialog is open.
  showConsole() {},
  // Hands over to the queue of approval dialogs once no dialog is open.
  checkApprovalQueue() {},
};

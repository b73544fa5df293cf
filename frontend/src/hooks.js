// Places where the screens of the account, device and developer pages plug into the frame. The
// frame calls them; each starts as doing nothing until its screen is part of the page.
export const hooks = {
  // Banners above the server failure banner (the e-mail banner).
  bannersBefore: [],
  // Controls at the right end of the title bar (the avatar button).
  titleBarEnd: [],
  // Shows the developer console when no dialog is open.
  showConsole() {},
  // Hands over to the queue of approval dialogs once no dialog is open.
  checkApprovalQueue() {},
  // Shows the optional-account prompt when the host says it should show.
  async showAccountPrompt() {},
  // The uptime figure of the Diagnostics tab, rewritten every second.
  uptimeElement() {
    return document.querySelector('[data-live="uptime"]');
  },
};

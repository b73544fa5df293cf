// The installation's hosts that update addresses are checked against (the web site and the
// service base address of this build).
export const kWebsiteHost = 'quobex.app';
export const kServiceHost = 'api.quobex.app';

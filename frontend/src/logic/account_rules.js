// The DOM-free rules of the account and relay screens: the field checks, the display name and
// avatar, the relay's registration, quota and status, the deletion sheet's counter and the rows
// of relay-only devices.

const text = (v) => (v === null || v === undefined ? '' : String(v));
const blank = (v) => text(v).trim() === '';

// --- fields -----------------------------------------------------------------------------------

export function emailValid(value) {
  const parts = text(value).trim().split('@');
  return parts.length === 2 && parts[0] !== '' && parts[1].includes('.');
}

export const kPasswordMin = 8;
export const kPasswordMax = 200;

// A new password's length, counted as the page's string length.
export function passwordLengthValid(value) {
  const n = text(value).length;
  return n >= kPasswordMin && n <= kPasswordMax;
}

// What a code field keeps of its input: the ASCII digits, at most six.
export function codeDigits(value) {
  return text(value).replace(/[^0-9]/g, '').slice(0, 6);
}

export function codeValid(value) {
  return /^[0-9]{6}$/.test(text(value).trim());
}

// The first failed check of the sign-in sheet, in its order; '' when all pass.
export function signInProblem({ mode, email, password, confirm }) {
  if (!emailValid(email)) return 'Enter a valid email address.';
  if (text(password) === '') return 'Enter your password.';
  if (mode === 'register') {
    if (!passwordLengthValid(password)) return 'Use a password of 8 to 200 characters.';
    if (text(confirm) !== text(password)) return 'The passwords do not match.';
  }
  return '';
}

// The first failed check of the reset sheet's second step; '' when all pass.
export function resetProblem({ code, password, confirm }) {
  if (!codeValid(code)) return 'Enter the 6-digit reset code.';
  if (!passwordLengthValid(password)) return 'Use a new password of 8 to 200 characters.';
  if (text(confirm) !== text(password)) return 'The new passwords do not match.';
  return '';
}

// The first failed check of the password change; '' when all pass.
export function passwordChangeProblem({ current, password, confirm }) {
  if (text(current) === '') return 'Enter your current password.';
  if (!passwordLengthValid(password)) return 'Use a new password of 8 to 200 characters.';
  if (text(confirm) !== text(password)) return 'The new passwords do not match.';
  return '';
}

// --- who is signed in -------------------------------------------------------------------------

export function displayName(account, profile) {
  const name = text(profile?.displayName).trim();
  if (name !== '') return name;
  const email = text(account?.user?.email);
  return email !== '' ? email : 'Account';
}

// Only PNG and JPEG data addresses are drawn as images; anything else gets the glyph.
export function avatarImage(profile) {
  const url = text(profile?.avatarDataUrl);
  return url.startsWith('data:image/png') || url.startsWith('data:image/jpeg') ? url : '';
}

export function signedInUser(account) {
  return account?.isSignedIn && account.user ? account.user : null;
}

export function emailUnverified(account) {
  const user = signedInUser(account);
  return Boolean(user) && !user.emailVerified;
}

// --- the relay --------------------------------------------------------------------------------

export function relayRegistered(cloud) {
  return Boolean(cloud?.enabled) && (Boolean(cloud.registered) || !blank(cloud.hostId));
}

export function hostQuotaText(cloud) {
  const q = cloud?.hostQuota;
  if (!q || typeof q !== 'object') return '';
  const n = (v) => Math.max(0, Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : 0);
  return `${n(q.used)} / ${n(q.limit)} used`;
}

// The Cloud panel's status row: {label, detail, tone}, the first matching condition winning.
export function cloudStatus(cloud, account) {
  const c = cloud ?? {};
  const status = text(c.status).trim().toLowerCase();
  const host = (detail) => (blank(c.hostId) ? detail : `${detail} \u00b7 Host ${text(c.hostId)}`);
  const code = text(c.lastErrorCode);
  const error = text(c.lastError);
  const attempt = Number(c.eventReconnectAttempt) || 0;
  if (!account?.isSignedIn || status === 'signed out') {
    return { label: 'Signed out', detail: 'Sign in to use Quobex Cloud.', tone: 'idle' };
  }
  if (!c.enabled || status === 'disabled') {
    return { label: 'Disabled', detail: 'Cloud access is switched off on this host.', tone: 'idle' };
  }
  if (!c.registered || !c.hostTokenStored || status === 'not registered') {
    return { label: 'Not registered', detail: 'Register or repair this host to connect it to Cloud.', tone: 'warning' };
  }
  if (!c.encryptionConfigured || status === 'encryption not configured') {
    return {
      label: 'Encryption not configured',
      detail: 'Repair registration to create the host encryption key.',
      tone: 'error',
    };
  }
  if (status === 'online' && c.eventConnected) {
    return { label: 'Online', detail: host('Event connection active'), tone: 'online' };
  }
  if (status === 'error') {
    return {
      label: 'Action required',
      detail: host(code || error || 'Review Cloud diagnostics and repair registration.'),
      tone: 'error',
    };
  }
  if (status === 'reconnecting' || attempt > 0) {
    let detail = 'Restoring the event connection';
    if (attempt > 0) detail += ` (attempt ${attempt})`;
    if (code) detail += ` \u00b7 ${code}`;
    return { label: 'Reconnecting', detail: host(detail), tone: 'warning' };
  }
  if (status === 'connecting') {
    return { label: 'Connecting', detail: host('Opening the event connection'), tone: 'warning' };
  }
  if (status === 'offline') {
    return { label: 'Offline', detail: host(code || error || 'The Cloud event connection is closed.'), tone: 'warning' };
  }
  if (code || error) return { label: 'Action required', detail: host(code || error), tone: 'error' };
  return { label: text(c.status) || 'Offline', detail: host('Waiting for the Cloud event connection.'), tone: 'warning' };
}

export const kToneColours = { online: '#62d967', error: '#e26d73', warning: '#e6b85c', idle: '#747980' };

// --- the deletion sheet's counter -------------------------------------------------------------

export const kIncorrectPasswordCode = 'invalid_account_password';

// Whether a failed password check means a wrong password. The bridge carries the host's text;
// when the service sent its code alone, that text is the code itself.
export function isIncorrectPassword(error) {
  const code = text(error?.code).trim().toLowerCase();
  const message = text(error?.message ?? (typeof error === 'string' ? error : ''));
  if (code === kIncorrectPasswordCode) return true;
  if (message.trim().toLowerCase() === kIncorrectPasswordCode) return true;
  return message.toLowerCase().includes('incorrect password');
}

export const kForgotAfterFailures = 3;

// The counter after one failed check, the error line to show and whether "Forgot Password?" shows.
export function deletionFailure(failures, error) {
  const wrong = isIncorrectPassword(error);
  const next = failures + (wrong ? 1 : 0);
  const message = text(error?.message ?? (typeof error === 'string' ? error : ''));
  let line = 'The password could not be verified. Try again.';
  if (wrong) line = 'Incorrect password. Please try again.';
  else if (message !== '') line = message;
  return { failures: next, line, showForgot: next >= kForgotAfterFailures };
}

// --- relay-only device rows -------------------------------------------------------------------

// The relay approvals that get a row of their own: not revoked, and no local device with their
// client device ID.
export function cloudOnlyRows(trustedDevices, cloudDevices, formatTime) {
  const local = new Set((Array.isArray(trustedDevices) ? trustedDevices : []).map((d) => text(d?.deviceID)));
  const approvals = (Array.isArray(cloudDevices) ? cloudDevices : []).filter(
    (c) => c && text(c.status).toLowerCase() !== 'revoked',
  );
  return approvals
    .filter((a) => blank(a.clientDeviceId) || !local.has(text(a.clientDeviceId)))
    .map((a) => {
      const seen = [a.approvedAt, a.lastRequestAt, a.requestedAt, a.lastSeenAt].find((v) => !blank(v));
      const ms = seen === undefined ? NaN : Date.parse(text(seen));
      return {
        id: text(a.id),
        deviceId: text(a.deviceId),
        name: text(a.deviceName) || 'Unknown Device',
        platform: text(a.platform) || 'unknown',
        status: text(a.status) || 'pending',
        lastSeen: Number.isFinite(ms) ? formatTime(new Date(ms)) : 'Unknown',
        details: text(a.platform) || 'Cloud',
      };
    });
}

// --- log-out ----------------------------------------------------------------------------------

export function logoutWording(cloud) {
  if (relayRegistered(cloud)) {
    return {
      title: 'Log Out and Remove This Cloud Host?',
      message:
        'Logging out of this host will also remove it from your Cloud account and free its Cloud host slot. Cloud removal must succeed before logout can complete. Local commands, sensors, schedules, history, and settings will remain on this computer.',
      workingLabel: 'Removing Cloud host...',
      busy: 'Removing Cloud host and logging out...',
      done: 'Logged out. This host was also removed from your Cloud account, freeing its Cloud host slot.',
    };
  }
  return {
    title: 'Log Out?',
    message:
      'This will log your Quobex account out on this computer. Local commands, sensors, schedules, history, and settings will remain on this computer.',
    workingLabel: 'Logging out...',
    busy: 'Logging out...',
    done: 'Logged out. You can continue using Quobex locally.',
  };
}

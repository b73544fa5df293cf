// One module per screen; each renders its part of the content from the state.
import * as items from './items.js';
import * as schedules from './schedules.js';
import * as settings from './settings.js';
import * as diagnostics from './diagnostics.js';
import * as developer from './developer.js';
import * as account from './account.js';

export const screens = { items, schedules, settings, diagnostics, developer, account };

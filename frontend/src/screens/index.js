// One module per screen, named after its tab: render(state) gives its content's markup, wire(root)
// runs once that content is new, and update(root), where a screen has it, once a full render kept it.
import * as items from './items.js';
import * as schedules from './schedules.js';
import * as settings from './settings.js';
import * as diagnostics from './diagnostics.js';
import * as developer from './developer.js';
import * as account from './account.js';

export const screens = { items, schedules, settings, diagnostics, developer, account };

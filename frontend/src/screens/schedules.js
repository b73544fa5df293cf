// The schedules screen's content area. Its rows, forms and panels come with the screen's own work; the
// frame keeps its scroll position by its key.
import { html } from '../logic/html.js';

export function render() {
  return html`<section class="screen" data-scroll-key="schedules"></section>`;
}

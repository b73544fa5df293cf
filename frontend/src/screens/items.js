// The items screen: the Commands & Sensors tab.
export { render, wire } from './commands_tab.js';

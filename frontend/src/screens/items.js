// The items screen: the Commands & Sensors tab.
export { refreshFilter, render, wire } from './commands_tab.js';

// The schedules screen: the Scheduled Tasks tab.
export { render, wire } from './tasks_tab.js';

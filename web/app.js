// TIVEL administration panel: this script starts it; the panel itself is the
// modules under js/. No build step: every view is rendered from the JSON API
// into markup strings in which every server text passes through esc(). No
// inline script or style exists anywhere, so widths of bars and meters are
// set through the CSSOM after insertion.
import { start } from './js/panel.js';

start();

// Placeholder for the stable loader served at /loader-1.js; the page-side loader replaces this
// file. It does nothing, so that a snippet pinned to it loads nothing by mistake.
'use strict';

// The words-at-the-caret overlay page.
'use strict';

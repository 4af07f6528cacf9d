// The ghost words drawn at the caret.
'use strict';

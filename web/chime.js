// The pill's sounds.
'use strict';

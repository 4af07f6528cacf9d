// The pill page.
'use strict';

// The tray panel page.
'use strict';

// The right-to-left rule shared by the pill page and the overlay's pages: a text is drawn right to
// left when it holds a Hebrew or Arabic letter, U+0590..U+08FF, U+FB1D..U+FDFF or U+FE70..U+FEFC
// (U+FEFF, the byte-order mark, is no letter). Each page's tests run this table.
'use strict';

// [text, expected direction]
const rtlCases = [
  ['hello there', 'ltr'],
  ['שלום', 'rtl'],
  ['مرحبا بكم', 'rtl'],
  ['typed \u0590', 'rtl'],
  ['typed \u08FF', 'rtl'],
  ['typed \u058F', 'ltr'],
  ['\u0900 devanagari', 'ltr'],
  ['\uFB1D', 'rtl'],
  ['\uFDFF', 'rtl'],
  ['\uFE70', 'rtl'],
  ['\uFEFC', 'rtl'],
  ['\uFEFD', 'ltr'],
  ['\uFEFF', 'ltr'],
  ['', 'ltr'],
];

module.exports = { rtlCases };

'use strict';
// The page: the key data now, then each change, through preload.js.
const output = document.getElementById('key-data');
const show = (text) => {
  output.textContent = text === '' ? '(no key)' : text;
};
window.usbKey.onChange(show);
window.usbKey.read().then(show, (error) => {
  output.textContent = error.message;
});

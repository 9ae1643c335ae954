// Compiled, not run: the direct API's declarations, and the error that
// loading it on a worker thread throws.
import * as usbkey from 'usbkey-addon';
import type { NotMainThreadError } from 'usbkey-addon';

function load(): typeof usbkey | null {
  try {
    usbkey.init();
    const text: string = usbkey.getUsbData();
    usbkey.ClearCacheData();
    void text;
    return usbkey;
  } catch (error) {
    const notMain = error as NotMainThreadError;
    if (notMain.code === 'ERR_USBKEY_NOT_MAIN_THREAD') return null;
    throw error;
  }
}
// @ts-expect-error: that error has one code only.
const other: NotMainThreadError = { name: 'Error', message: '', code: 'ERR_USBKEY_OTHER' };
// @ts-expect-error: the methods take no arguments.
usbkey.init(1);
void load;
void other;

// Compiled, not run: the host's declarations take each event with its own
// listener, and nothing else.
import { open, HostError, ConnectionEvent } from 'usbkey-addon/host';

async function useHost(): Promise<void> {
  const key = open({ simulator: 'keys', restart: true });
  key.on('change', (text: string) => text.toUpperCase());
  key.once('connection', (event: ConnectionEvent) => event.drive + String(event.present));
  key.on('error', (error: HostError) => error.code === 'ERR_USBKEY_HOST_EXITED' && error.signal);
  key.on('error', (error: HostError) => error.code === 'ERR_USBKEY_HOST_TIMEOUT' && error.timeout === 'callTimeout');
  open({ initTimeout: 120000, callTimeout: 30000 });
  open({ node: 'C:\\node32\\node.exe' }).ready.catch((error: HostError) =>
    (error.code === 'ERR_USBKEY_NODE_ARCH' && error.arch) || (error.code === 'ERR_USBKEY_NODE_NOT_FOUND' && error.searched));
  key.on('restart', () => undefined).on('trace', (line) => line.length);
  const warn = (message: string) => message.trim();
  key.on('warning', warn);
  key.off('warning', warn);
  key.unref().ref();
  await key.ready;
  const text: string = await key.read();
  await key.clear();
  await key.close();

  // @ts-expect-error: no such event.
  key.on('chnage', () => undefined);
  // @ts-expect-error: 'change' gives a string.
  key.on('change', (t: number) => t);
  // @ts-expect-error: 'connection' gives an event, not a string.
  key.once('connection', (drive: string) => drive);
  // @ts-expect-error: no such event to remove either.
  key.off('chnage', () => undefined);
  // @ts-expect-error: 'error' gives a host error with a code.
  key.on('error', (error: { code: number }) => error.code);
  // @ts-expect-error: the simulator is a folder name.
  open({ simulator: true });
  // @ts-expect-error: node is the path of a program.
  open({ node: true });
  // @ts-expect-error: a time limit is a number of milliseconds.
  open({ callTimeout: '10s' });
  // @ts-expect-error: read gives a string.
  const wrong: number = await key.read();
  void text;
  void wrong;
}
void useHost;

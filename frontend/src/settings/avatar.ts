// Loading the account's avatar: the image address is tried up to four times, with a growing pause
// between tries, because the service's avatar proxy often fails the first request after sign-in.

/** Loads an image without sending a referrer; resolves whether it loaded. */
export type ImageLoader = (url: string) => Promise<boolean>;

export const loadImage: ImageLoader = (url) =>
  new Promise((resolve) => {
    const image = new Image();
    image.referrerPolicy = 'no-referrer';
    image.onload = () => resolve(true);
    image.onerror = () => resolve(false);
    image.src = url;
  });

const maxLoads = 4;
const retryStepMs = 300;

/** The address when it loads, else empty text after the fourth failed load (300, 600, 900 ms apart). */
export async function probeAvatar(url: string, load: ImageLoader = loadImage): Promise<string> {
  for (let failures = 0; ;) {
    if (await load(url)) return url;
    failures += 1;
    if (failures >= maxLoads) return '';
    await new Promise((resolve) => setTimeout(resolve, retryStepMs * failures));
  }
}

/** The first two characters of the name, else of the address, else "?", in upper case. */
export function accountInitials(name: string, email: string): string {
  return (name || email || '?').slice(0, 2).toUpperCase();
}

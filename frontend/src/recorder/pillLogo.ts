// The product mark drawn for the dark pill: a white ring holding three rounded bars, the middle
// one tallest.
const svg =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 28 28">' +
  '<circle cx="14" cy="14" r="12" fill="none" stroke="#fff" stroke-width="2.5"/>' +
  '<g fill="#fff">' +
  '<rect x="8.5" y="11" width="2.6" height="6" rx="1.3"/>' +
  '<rect x="12.7" y="8" width="2.6" height="12" rx="1.3"/>' +
  '<rect x="16.9" y="10" width="2.6" height="8" rx="1.3"/>' +
  '</g></svg>';

export const pillLogo = `data:image/svg+xml,${encodeURIComponent(svg)}`;

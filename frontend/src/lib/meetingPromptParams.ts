// The two prompt windows read their settings from the address: the part of the fragment after
// its first "?", form-encoded. The back end never sends a title; the defaults cover it.

export type MeetingPromptMode = 'start' | 'switch';

export interface MeetingPromptParams {
  seconds: number;
  title: string;
  subtitle: string;
  mode: MeetingPromptMode;
}

export interface SilencePromptParams {
  seconds: number;
  subtitle: string;
}

const defaultTitle = 'Meeting started';
export const defaultStartSubtitle = 'vorn can take notes for you.';

function parse(query: string): URLSearchParams {
  return new URLSearchParams(query.startsWith('?') ? query.slice(1) : query);
}

// A count-down above 0 (fractions allowed); anything else takes the prompt's default.
function seconds(params: URLSearchParams, fallback: number): number {
  const raw = params.get('seconds');
  const value = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(value) && value > 0 ? value : fallback;
}

function nonEmpty(params: URLSearchParams, key: string): string | null {
  const value = params.get(key);
  return value ? value : null;
}

export function parseMeetingPromptParams(query: string): MeetingPromptParams {
  const params = parse(query);
  const mode: MeetingPromptMode = params.get('mode') === 'switch' ? 'switch' : 'start';
  return {
    mode,
    seconds: seconds(params, mode === 'switch' ? 30 : 10),
    title: nonEmpty(params, 'title') ?? defaultTitle,
    subtitle: nonEmpty(params, 'subtitle') ?? (mode === 'switch' ? '' : defaultStartSubtitle),
  };
}

export function parseSilencePromptParams(query: string): SilencePromptParams {
  const params = parse(query);
  return { seconds: seconds(params, 60), subtitle: nonEmpty(params, 'subtitle') ?? '' };
}

// What a listener hears through the playback hook, beside what the voice
// client holds: the example's page asks for the gate, so every voice it does
// not place in reach (above the floor) nor let through is silence, zero
// samples, not the floor's 1 %. Let through: a player who whispers to the
// listener (the server tells the listener's page). A listener whose game is
// gone hears nobody on the voice server (what its page kept out stays out).

import { FLOOR } from './truth.mjs';

// Whether S whispers to L, as the resource's server knows it.
function whispersTo(S, L) {
  return S.page && S.inGame && !S.muted && !S.dead && !S.incapacitated && S.whisper.includes(L.id);
}

// The truth's expectation `want` for listener L and speaker S (truth.mjs's
// expected), with the level the hook must give: 'silent' for a voice kept
// out, else the filter the truth names ('none' when it names none).
export function throughTheHook(L, S, want) {
  if (whispersTo(S, L)) return { ...want, filter: want.filter ?? 'none' };
  const floor = want.volume === FLOOR || (want.volume === null && want.atMost === FLOOR);
  if (floor) return { ...want, filter: 'silent' };
  return want;
}

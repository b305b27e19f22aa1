// Compiled by tsc --noEmit --strict only: the declarations of the client
// module hold together, and a page written against them type-checks. The
// lines marked @ts-expect-error must stay errors.
import {
  QemVoiceClient, positionUpdateMessage, planPosition, radioDistance, readPluginMessage, helloMessage, letThroughMessage, NO_SESSION, SPEAKER_RANGES,
  type VoiceState, type TalkingEvent, type StatusEvent, type FailureEvent,
} from '../../client/qem-voice-client.js';

const voice = new QemVoiceClient({ connectTimeout: 2000, onStatus: (s: StatusEvent) => s.reason });
const off: () => void = voice.onState((s: VoiceState) => {
  const id: number = s.clientId;
  const on: boolean = s.session;
  return [id, on];
});
voice.onTalking(({ clientId, talking, whisper, own }: TalkingEvent) => [clientId, talking, whisper, own]);
off();
voice.onError(({ reason, message, attempt, delay }: FailureEvent) => [reason === 'blocked', message, attempt + delay]);
voice.start();
voice.sendPosition({
  position: { x: 1, y: 2, z: 3 }, voiceRange: 15,
  nearbyPlayers: [{ tsClientId: 5, x: 1, y: 2, z: 3, muffled: true, range: SPEAKER_RANGES.shout }],
});
voice.setRadioPartners([12]);
voice.setRadioPartners([12], { volume: -6 });
const radioDb: number = voice.radioVolume;
voice.setRoster([12, 40]);
voice.setLetThrough([40]);
const letIn: number[] = voice.letThrough;
const gated: boolean = voice.state.gate;
const hellos: string[] = [helloMessage(), helloMessage({ gate: true }), letThroughMessage([12])];
void letIn; void gated; void hellos;
new QemVoiceClient({ gate: false });
const known: number[] = voice.roster;
void known;
voice.setPhonePartners([]);
voice.setSpeakerRange(5, 'whisper');
voice.setSpeakerRange(5, null);
voice.whisperTo([7, 8]);
voice.setFilter(12, null);
const text: string = positionUpdateMessage({ position: { x: 0, y: 0, z: 0 }, radioPartners: [3], radioVolume: -6 });
const plan = planPosition({ position: { x: 0, y: 0, z: 0 } }, { radio: [3], roster: [4], ranges: new Map([[4, 3]]) });
const planned: [string, number[], number] = [plan.message, plan.floor, radioDistance(-10, 15)];
const m = readPluginMessage(text);
if (m && m.kind === 'talking') m.whisper.valueOf();
if (voice.failure) voice.failure.reason.toUpperCase();
const none: 0 | number = NO_SESSION.clientId;
// @ts-expect-error a filter the plug-in does not know
voice.setFilter(12, 'vehicle');
// @ts-expect-error a range name that does not exist
voice.setSpeakerRange(5, 'yell');
// @ts-expect-error the state is read-only
voice.state.clientId = 3;
export { none };

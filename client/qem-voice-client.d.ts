// Type declarations for qem-voice-client.js, the game UI page's side of the
// QEM Voice protocol (docs/PROTOCOL.md).

export declare const DEFAULT_URL: 'ws://127.0.0.1:17814';
/** The plug-in's voice range when a position update gives none (or 0 or less). */
export declare const DEFAULT_VOICE_RANGE: 15;
/** The longest text message the plug-in takes; it drops the connection for more. */
export declare const MAX_MESSAGE_BYTES: 65535;
/** The plug-in's whisper list holds at most this many client IDs. */
export declare const MAX_WHISPER_TARGETS: 64;
export declare const FILTERS: readonly ['radio', 'muffled', 'none'];
/** The protocol number this module says hello with. */
export declare const PROTOCOL: 1;
/** Speaker ranges by name, for setSpeakerRange. */
export declare const SPEAKER_RANGES: Readonly<{ whisper: 3; normal: 15; shout: 30 }>;

/** Game axes, z up; finite numbers. */
export interface Vector {
  x: number;
  y: number;
  z: number;
}

/** A client ID on the voice server: an integer from 1 to 65535. */
export type ClientId = number;

export type Filter = 'radio' | 'muffled' | 'none';

export interface NearbyPlayer extends Vector {
  tsClientId: ClientId;
  /** From the listener; worked out from the positions when left out. */
  distance?: number;
  /** Behind a wall: 15 dB quieter and low-passed. */
  muffled?: boolean;
  isInVehicle?: boolean;
  /** The speaker's own voice range (above 0): the distance sent is scaled by voiceRange / range. */
  range?: number;
}

export interface PositionUpdate {
  position: Vector;
  /** The listener's facing; +y when left out. */
  direction?: Vector;
  isInVehicle?: boolean;
  /** The listener's voice range; 15 by default. */
  voiceRange?: number;
  nearbyPlayers?: NearbyPlayer[];
}

export interface PositionUpdateWithPartners extends PositionUpdate {
  /** Listed at the listener's position, at radioVolume (send their radio filter after the update). */
  radioPartners?: ClientId[];
  /** Listed at the listener's position with distance 0. */
  phonePartners?: ClientId[];
  /** The radio partners' volume in dB; 0 (full volume) by default. */
  radioVolume?: number;
}

/** The voice modes a position update is planned from (planPosition). */
export interface PositionModes {
  radio?: ClientId[];
  phone?: ClientId[];
  /** dB, for the radio partners. */
  radioVolume?: number;
  /** Former partners: listed once more at the edge. */
  released?: ClientId[];
  roster?: ClientId[];
  /** Left the roster: listed once more at the edge. */
  gone?: ClientId[];
  /** At the edge already in this session. */
  floored?: ClientId[];
  /** Client ID -> the speaker's own range. */
  ranges?: Map<ClientId, number>;
  /** Our own client ID, never listed at the edge. */
  own?: number;
}

export interface PositionPlan {
  message: string;
  /** Every client the message lists. */
  ids: ClientId[];
  /** At the edge once the message is sent. */
  floor: ClientId[];
  /** Listed at the edge by this message. */
  edge: ClientId[];
  /** Gone players at the edge already. */
  settled: ClientId[];
}

export interface WhisperChange {
  add?: ClientId[];
  remove?: ClientId[];
}

/** The builders: the exact text the plug-in reads. They throw RangeError or TypeError for bad input. */
export declare function positionUpdateMessage(update: PositionUpdateWithPartners): string;
export declare function whisperUpdateMessage(change?: WhisperChange): string;
/** null or undefined clears the filter (sent as "none"). */
export declare function audioFilterMessage(id: ClientId, filter: Filter | null | undefined): string;
/** '{"type":"hello","protocol":1}'; with gate '{"type":"hello","protocol":1,"gate":true}'. */
export declare function helloMessage(options?: { gate?: boolean }): string;
/** '{"type":"letThrough","clients":[12,40]}': the whole set, repeated IDs once. */
export declare function letThroughMessage(ids: ClientId[]): string;
/** The distance at which the plug-in sets a voice to dB for a listener of range (0 at 0 dB and above). */
export declare function radioDistance(dB: number, range: number): number;
/** The position update for a position of the game and the voice modes; sends nothing. */
export declare function planPosition(update: PositionUpdateWithPartners, modes?: PositionModes): PositionPlan;

/** The plug-in's state as the page knows it. */
export interface VoiceState {
  /** true once the plug-in has sent a state on this connection. */
  readonly known: boolean;
  /** "QEM Voice"; null while not known. */
  readonly plugin: string | null;
  /** "0.1.0"; null while not known. */
  readonly version: string | null;
  /** The plug-in's protocol number; 0 while not known. */
  readonly protocol: number;
  /** A voice session runs: the voice client is connected to a server. */
  readonly session: boolean;
  /** The own client ID on the session's server; 0 when there is none or the voice client could not say. */
  readonly clientId: number;
  /** The gate is on for this connection: only voices placed in reach or let through are heard. */
  readonly gate: boolean;
  /** Talking events the plug-in had to drop before this state (the page read too slowly). */
  readonly dropped: number;
}

/** The state while there is no connection or the plug-in has not told. */
export declare const NO_SESSION: VoiceState;

export interface TalkingEvent {
  clientId: ClientId;
  talking: boolean;
  /** They whisper to us (false when talking is false). */
  whisper: boolean;
  /** It is the player's own client: the microphone indicator. */
  own: boolean;
}

export type Status = 'idle' | 'connecting' | 'open' | 'waiting' | 'stopped';

/**
 * Why an attempt failed or a connection ended:
 * 'blocked' the browser refused it (the page lacks the loopback-network permission),
 * 'refused' nothing answers on the port (voice client or plug-in not running),
 * 'timeout' no answer within connectTimeout, 'closed' an open connection ended,
 * 'error' the browser would not even try (the message says why).
 */
export type FailureReason = 'blocked' | 'refused' | 'timeout' | 'closed' | 'error';

export interface Failure {
  readonly reason: FailureReason;
  readonly message: string;
}

export interface StatusEvent {
  status: Status;
  /** Attempts since the last open connection. */
  attempt: number;
  /** With 'waiting': ms until the next attempt. */
  delay?: number;
  /** With 'waiting': why. */
  reason?: FailureReason;
  message?: string;
}

/** A failed attempt or an ended connection, as onError reports it. */
export interface FailureEvent extends Failure {
  /** Attempts since the last open connection, this one included. */
  attempt: number;
  /** ms until the next attempt. */
  delay: number;
}

/** A message from the plug-in as readPluginMessage reads it. */
export type PluginMessage =
  | { kind: 'state'; state: VoiceState }
  | { kind: 'talking'; clientId: ClientId; talking: boolean; whisper: boolean };

/** null for an unknown type, a malformed field or no JSON. */
export declare function readPluginMessage(text: unknown): PluginMessage | null;

export interface QemVoiceClientOptions {
  url?: string;
  /** Reconnect backoff in ms, doubling from minDelay (250) to maxDelay (5000). */
  minDelay?: number;
  maxDelay?: number;
  /** ms an attempt may take before it is given up (5000). */
  connectTimeout?: number;
  /** Send a listed player's radio filter again after each position update (true). */
  keepRadio?: boolean;
  /** Say hello on every connection (true); false keeps the connection one way. */
  hello?: boolean;
  /**
   * Ask for the gate in the hello (true; needs hello): on the session's server connection, voices
   * the page neither places in reach nor lets through (setLetThrough) are silent.
   */
  gate?: boolean;
  onStatus?: (event: StatusEvent) => void;
  onState?: (state: VoiceState) => void;
  onTalking?: (event: TalkingEvent) => void;
  onError?: (event: FailureEvent) => void;
  /** The WebSocket class to use (the browser's). */
  WebSocket?: { new (url: string): WebSocket };
}

export declare class QemVoiceClient {
  constructor(options?: QemVoiceClientOptions);

  readonly status: Status;
  readonly connected: boolean;
  /** null while open and before the first attempt. */
  readonly failure: Failure | null;
  /** The plug-in's latest state; NO_SESSION while there is no connection. */
  readonly state: VoiceState;
  readonly session: boolean;
  readonly clientId: number;
  /** Who talks now: client ID -> whether they whisper to us (a copy). */
  readonly talking: Map<ClientId, boolean>;
  readonly radioPartners: ClientId[];
  /** The radio partners' volume in dB (setRadioPartners). */
  readonly radioVolume: number;
  readonly phonePartners: ClientId[];
  /** Every player the game knows on the voice server (setRoster). */
  readonly roster: ClientId[];
  /** The voices heard whatever their placement (setLetThrough). */
  readonly letThrough: ClientId[];

  /** Each returns a function that removes the callback again. */
  onStatus(cb: (event: StatusEvent) => void): () => void;
  onState(cb: (state: VoiceState) => void): () => void;
  onTalking(cb: (event: TalkingEvent) => void): () => void;
  /** Why the module cannot reach the plug-in, each time an attempt fails or the connection ends. */
  onError(cb: (event: FailureEvent) => void): () => void;

  start(): void;
  stop(): void;

  /** Sends now, or keeps it as the latest for when the connection is back. */
  sendPosition(update: PositionUpdate): void;
  whisper(change?: WhisperChange): void;
  /** Whisper to exactly these players (at most 64); [] ends the whisper. */
  whisperTo(ids: ClientId[]): void;
  setFilter(id: ClientId, filter: Filter | null | undefined): void;
  /**
   * Heard at the radio's volume (dB, 0 at first; left out: as it was), not placed in space, with
   * the radio filter; replaces the list.
   */
  setRadioPartners(ids: ClientId[], options?: { volume?: number }): void;
  /** Heard at full volume, not placed in space, no filter; replaces the list. */
  setPhonePartners(ids: ClientId[]): void;
  /**
   * Every player the game knows on the voice server: each one not in a position update is listed
   * once at the edge of the range (the lowest volume), again after a new session or reconnect.
   */
  setRoster(ids: ClientId[]): void;
  /**
   * With the gate: the voices heard whatever their placement (a player whispering to us, staff);
   * replaces the set, [] empties it. Sent on change and again after every reconnect and new session.
   */
  setLetThrough(ids: ClientId[]): void;
  /** A speaker's own range, a number above 0 or a name; null for the listener's range. */
  setSpeakerRange(id: ClientId, range: number | keyof typeof SPEAKER_RANGES | null): void;
}

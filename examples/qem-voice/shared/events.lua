-- QEM Voice example, every name the resource's scripts and its page talk
-- by, in one list. Network and local events share the prefix qem-voice:;
-- each event means one thing (hanging up and declining have events of their
-- own). The page's messages carry the prefix too; the page's callbacks are
-- bare words, since the game posts them to https://<resource>/<name>.
-- html/voice.js names the page's side of the same list.

QEM_EVENTS = {
    -- client script to server (network events)
    join = 'qem-voice:join',               -- the client script started: send it every record
    settings = 'qem-voice:settings',       -- the settings the client read (path -> value)
    voiceId = 'qem-voice:voiceId',         -- our voice client ID (0: no voice session)
    mode = 'qem-voice:mode',               -- our speaking range: whisper, normal or shout
    radioVolume = 'qem-voice:radioVolume', -- our radio volume (per cent), to keep for our next visit
    megaphone = 'qem-voice:megaphone',     -- the megaphone held (true) or let go (false)
    radio = 'qem-voice:radio',             -- the channels we listen to, the first to talk on ({ 0 }: off)
    radioTalk = 'qem-voice:radioTalk',     -- talk on another of our channels
    transmit = 'qem-voice:transmit',       -- the push-to-talk key pressed (true) or released (false)
    call = 'qem-voice:call',               -- call a player (server ID)
    hangup = 'qem-voice:hangup',           -- end our call, or stop calling
    answer = 'qem-voice:answer',           -- take the call that rings for us
    decline = 'qem-voice:decline',         -- refuse the call that rings for us
    speaker = 'qem-voice:speaker',         -- our call on speaker (true) or not (false)
    down = 'qem-voice:down',               -- our ped dead or dying (true) or alive (false)
    whisperTo = 'qem-voice:whisperTo',     -- the server IDs we whisper to (none: everyone)

    -- server to client scripts (network events)
    players = 'qem-voice:players',         -- every record, to a client that joins
    player = 'qem-voice:player',           -- one record that changed in that client's view
    gone = 'qem-voice:gone',               -- a player left (server ID)
    notice = 'qem-voice:notice',           -- a line in the player's chat
    sound = 'qem-voice:sound',             -- a tone to play: busy or hangup
    whisperedBy = 'qem-voice:whisperedBy', -- a server ID and whether they now whisper to us
    keptRadioVolume = 'qem-voice:keptRadioVolume', -- the radio volume kept from our last visit (per cent)

    -- for other resources on the server (local events)
    rangeChanged = 'qem-voice:rangeChanged', -- id, mode
    radioChanged = 'qem-voice:radioChanged', -- id, channels, talk channel
    callStarted = 'qem-voice:callStarted',   -- caller, callee
    callEnded = 'qem-voice:callEnded',       -- id, other
    muteChanged = 'qem-voice:muteChanged',   -- id, muted

    -- for other resources on the client (local events)
    talking = 'qem-voice:talking',         -- server ID, talking
    played = 'qem-voice:played',           -- the name of a sound the page played

    -- client script to page (messages)
    tickMessage = 'qem-voice:tick',        -- what changed since the last tick
    rosterMessage = 'qem-voice:roster',    -- the roster: voice ID, server ID, name
    toneMessage = 'qem-voice:tone',        -- a tone the server asked for

    -- page to client script (callbacks)
    voiceIdCallback = 'voiceId',           -- the page learned our voice client ID
    talkingCallback = 'talking',           -- a voice started or stopped talking
    soundCallback = 'sound',               -- the page played a sound
    readyCallback = 'ready',               -- the page (re)started and holds nothing
}

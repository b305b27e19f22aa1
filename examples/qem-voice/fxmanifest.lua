-- QEM Voice example resource: proximity voice through the QEM Voice plug-in
-- of the player's voice client. Drop the folder (with html/qem-voice-client.js
-- copied in by tools/example.sh) into the server's resources and start it.
fx_version 'cerulean'
game 'gta5' -- the client script is built on this game's natives (positions, line of sight, markers, faces)
lua54 'yes' -- the scripts are Lua 5.4 (integers, bit operators)

name 'qem-voice'
description 'Proximity voice through the QEM Voice plug-in'
version '0.1.0'

shared_scripts {
    'shared/events.lua', -- every event, page message and callback name
    'shared/config.lua', -- the settings: config.json and convars, checked at start
}
client_scripts {
    'client/players.lua', -- the server's records, the page's roster (first: the others build on it)
    'client/faces.lua',   -- lip sync, the talking and played events
    'client/range.lua',   -- the speaking range, its circle, the megaphone
    'client/radio.lua',   -- channels, push to talk, volume
    'client/calls.lua',   -- the phone's commands and tones
    'client/whisper.lua', -- whispering to chosen players, voices let through
    'client/partners.lua', -- who is heard on the radio, the phone and speakers
    'client/tick.lua',    -- what goes to the page each tick
    'client/exports.lua',
    'client/main.lua',    -- starts the tick (last)
}
server_scripts {
    'server/records.lua', -- who is who, what each client sees (first: the others build on it)
    'server/players.lua', -- voice IDs, range, megaphone, down, join and leave
    'server/radio.lua',   -- channels, their rules, push to talk
    'server/calls.lua',   -- phone calls
    'server/whisper.lua', -- who whispers to whom
    'server/admin.lua',   -- mutes and the admin commands
    'server/exports.lua', -- for other resources
    'server/loop.lua',    -- what is looked at once a second
    'server/settings.lua', -- logs mistyped convars and client settings made with set, not setr
}

ui_page 'html/index.html'
files {
    'html/index.html',
    'html/voice.js',
    'html/style.css',
    'html/qem-voice-client.js',
    'config.json',
}

-- QEM Voice example resource: proximity voice through the QEM Voice plug-in
-- of the player's voice client. Drop the folder (with html/qem-voice-client.js
-- copied in by tools/example.sh) into the server's resources and start it.
fx_version 'cerulean'
game 'gta5' -- the client script is built on this game's natives (positions, line of sight, markers, faces)
lua54 'yes' -- the scripts are Lua 5.4 (integers, bit operators)

name 'qem-voice'
description 'Proximity voice through the QEM Voice plug-in'
version '0.1.0'

shared_script 'config.lua' -- the settings: config.json and convars, checked at start
client_script 'client.lua'
server_script 'server.lua'
server_script 'settings.lua' -- logs mistyped convars and client settings made with set, not setr

ui_page 'html/index.html'
files {
    'html/index.html',
    'html/voice.js',
    'html/style.css',
    'html/qem-voice-client.js',
    'config.json',
}

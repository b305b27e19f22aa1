-- A phone resource of the owner's: its own /phone command places calls
-- through the voice resource's exports, without ringing.
fx_version 'cerulean'
game 'gta5'
lua54 'yes'

name 'phone'
client_script 'client.lua'
server_script 'server.lua'

-- QEM Voice example, client side: the phone's commands, and the tones the
-- server asks the page to play.

if not QEM_CONFIG then return end
local COMMANDS = QEM_CONFIG.commands
local EVENTS = QEM_EVENTS
local command = Qem.command

command(COMMANDS.call, function(_, args)
    local target = tonumber(args[1])
    if target then TriggerServerEvent(EVENTS.call, target)
    else Qem.notice(('/%s and a player\'s server ID'):format(COMMANDS.call)) end
end)

command(COMMANDS.answer, function() TriggerServerEvent(EVENTS.answer) end)
command(COMMANDS.decline, function() TriggerServerEvent(EVENTS.decline) end)
command(COMMANDS.hangup, function() TriggerServerEvent(EVENTS.hangup) end)
command(COMMANDS.speaker, function()
    TriggerServerEvent(EVENTS.speaker, not Qem.mine().speaker)
end)

-- A sound the server asks for (busy, the other end hung up): the page plays it.
RegisterNetEvent(EVENTS.sound, function(name)
    if name == 'busy' or name == 'hangup' then SendNUIMessage({ type = EVENTS.toneMessage, sound = name }) end
end)

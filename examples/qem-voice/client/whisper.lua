-- QEM Voice example, client side: whispering to chosen players, and the
-- voices let through wherever they are (who whispers to us, the settings'
-- staff).

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS = CONFIG.commands
local EVENTS = QEM_EVENTS

Qem.whisperTo = {}     -- the voice IDs that hear us when we whisper to chosen players
local whisperedBy = {} -- server ID -> true while they whisper to us (the server tells each target alone)

RegisterNetEvent(EVENTS.whisperedBy, function(serverId, on)
    whisperedBy[serverId] = on == true or nil
end)

---The voice IDs the page lets through wherever they are, while everyone
---else it does not place in reach is silent: the settings' letThrough and
---every player who whispers to us (unless silenced), sorted.
---@return integer[]
function Qem.letThrough()
    local ids, seen = {}, {}
    local function add(v)
        if v and v ~= 0 and not seen[v] then
            seen[v] = true
            ids[#ids + 1] = v
        end
    end
    for _, v in ipairs(CONFIG.letThrough) do add(v) end
    for serverId in pairs(whisperedBy) do
        local p = Qem.everyone[serverId]
        if p and not Qem.silenced(p) then add(p.voice) end
    end
    table.sort(ids)
    return ids
end

-- Whispering goes to voice IDs: every player named needs one, else the
-- whisper list stays as it was (an empty list would mean everyone hears us).
-- The list keeps those IDs, so a player who later loses their voice ID
-- still does not open the whisper to everyone.
Qem.command(COMMANDS.whisperTo, function(_, args)
    local ids, missing = {}, {}
    for _, a in ipairs(args) do
        local serverId = tonumber(a)
        local voice = serverId and Qem.voiceOf(serverId)
        if voice then ids[#ids + 1] = voice else missing[#missing + 1] = a end
    end
    if #missing > 0 then
        Qem.notice(('No voice ID for %s: whisper list not changed.'):format(table.concat(missing, ', ')))
        return
    end
    table.sort(ids)
    Qem.whisperTo = ids
    TriggerServerEvent(EVENTS.whisperTo, args) -- so that those we whisper to let us through
    Qem.notice(#ids > 0 and ('Whispering to %s.'):format(table.concat(args, ', ')) or 'Talking to everyone around.')
end)

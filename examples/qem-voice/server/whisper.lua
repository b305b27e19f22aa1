-- QEM Voice example, server side: who whispers to whom. A player's page
-- hears only the voices it places in reach or lets through; a player who
-- whispers to us is let through wherever they stand. The server keeps each
-- player's whisper targets and tells every target alone who whispers to
-- them (never anyone else).

if not QEM_CONFIG then return end
local EVENTS = QEM_EVENTS
local players = Qem.players

local MAX_TARGETS = 64
local whispersTo = {} -- server ID -> { [target server ID] = true }

-- Player `id` whispers to `targets` now: each target that comes or goes is told.
local function setWhispers(id, targets)
    local before = whispersTo[id] or {}
    for target in pairs(before) do
        if not targets[target] then TriggerClientEvent(EVENTS.whisperedBy, target, id, false) end
    end
    for target in pairs(targets) do
        if not before[target] then TriggerClientEvent(EVENTS.whisperedBy, target, id, true) end
    end
    whispersTo[id] = next(targets) and targets or nil
end

RegisterNetEvent(EVENTS.whisperTo, function(list)
    local id = source
    if type(list) ~= 'table' or not players[id] or not Qem.allowed(id) then return end
    local targets, n = {}, 0
    for _, v in ipairs(list) do
        local target = math.tointeger(tonumber(v))
        if target and target ~= id and players[target] and n < MAX_TARGETS then
            targets[target] = true
            n = n + 1
        end
    end
    setWhispers(id, targets)
end)

-- A player who leaves whispers to nobody, and is nobody's target.
AddEventHandler('playerDropped', function()
    local id = source
    setWhispers(id, {})
    for other, targets in pairs(whispersTo) do
        if targets[id] then
            targets[id] = nil
            if not next(targets) then whispersTo[other] = nil end
        end
    end
end)

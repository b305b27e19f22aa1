-- QEM Voice example, client side: how far our own voice carries (the range
-- commands and key, the circle on the ground) and the megaphone.

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local COMMANDS, KEYS = CONFIG.commands, CONFIG.keys
local EVENTS = QEM_EVENTS
local command, keyMapping = Qem.command, Qem.keyMapping

local CYCLE = { 'whisper', 'normal', 'shout' }
local MARKER = { kind = 1, height = 0.4, r = 80, g = 200, b = 255, alpha = 60 }
local markerUntil = 0    -- the range circle is drawn until then (game timer)

local function drawRange()
    local at = GetEntityCoords(PlayerPedId())
    local r = Qem.rangeOf(Qem.mine())
    DrawMarker(MARKER.kind, at.x, at.y, at.z - 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, r * 2, r * 2, MARKER.height,
        MARKER.r, MARKER.g, MARKER.b, MARKER.alpha, false, false, 2, false, nil, nil, false)
end

-- The range circle on the ground, for a moment after the range changed.
local function showRange()
    local first = markerUntil <= GetGameTimer()
    markerUntil = GetGameTimer() + CONFIG.marker.seconds * 1000
    if not first then return end
    CreateThread(function()
        while GetGameTimer() < markerUntil do
            drawRange()
            Wait(0)
        end
    end)
end

---Asks the server for a speaking range; the HUD and the circle follow the
---server's record (it may refuse a change made too often).
---@param mode string whisper, normal or shout
---@return boolean false: no such range
function Qem.setRange(mode)
    if not CONFIG.ranges[mode] or mode == 'megaphone' then return false end
    TriggerServerEvent(EVENTS.mode, mode)
    showRange()
    return true
end

command(COMMANDS.voice, function(_, args)
    if not Qem.setRange(args[1]) then Qem.notice(('/%s whisper, normal or shout'):format(COMMANDS.voice)) end
end)

-- The range after `mode`: whisper, normal, shout, whisper, ...
local function nextRange(mode)
    local i = 1
    for k, m in ipairs(CYCLE) do if m == mode then i = k end end
    return CYCLE[i % #CYCLE + 1]
end

command(COMMANDS.range, function()
    Qem.setRange(nextRange(Qem.mine().mode or 'normal'))
end)
keyMapping(COMMANDS.range, 'Voice: whisper, normal, shout', KEYS.range)

-- The megaphone (or a vehicle's loudspeaker) while the key is held.
local megaphone = COMMANDS.megaphone and KEYS.megaphone and COMMANDS.megaphone
command(megaphone and '+' .. megaphone, function()
    TriggerServerEvent(EVENTS.megaphone, true)
    showRange()
end)
command(megaphone and '-' .. megaphone, function() TriggerServerEvent(EVENTS.megaphone, false) end)
keyMapping(megaphone and '+' .. megaphone, 'Voice: megaphone', KEYS.megaphone)

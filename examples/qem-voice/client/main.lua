-- QEM Voice example, client side: the start. The platform's own voice chat
-- is turned off, the server learns the settings this client read, and the
-- tick runs every tickMs.

if not QEM_CONFIG then return end
local CONFIG = QEM_CONFIG
local EVENTS = QEM_EVENTS

-- The platform's own voice chat would play every voice a second time: off
-- while this resource runs (its Mumble client; the server's side of it is in
-- examples/README).
MumbleSetActive(false)
AddEventHandler('onResourceStop', function(name)
    if name == GetCurrentResourceName() then MumbleSetActive(true) end
end)

-- The settings this client read, for the server's check (server/settings.lua):
-- a convar set with set instead of setr is seen by the server alone.
local function settingsRead()
    local out = {}
    for _, path in ipairs(QEM_CLIENT_READ) do
        local t = CONFIG
        for part in path:gmatch('[^.]+') do t = type(t) == 'table' and t[part] or nil end
        out[path] = t
    end
    return out
end

CreateThread(function()
    TriggerServerEvent(EVENTS.settings, settingsRead())
    TriggerServerEvent(EVENTS.join)
    while true do
        Qem.tick()
        Wait(CONFIG.tickMs)
    end
end)

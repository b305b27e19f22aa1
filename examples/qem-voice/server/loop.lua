-- QEM Voice example, server side: what is looked at once a second. A call
-- nobody answers stops ringing, a megaphone its holder may no longer use
-- ends, routing buckets are followed; aces are checked again every
-- Qem.RECHECK_MS.

if not QEM_CONFIG then return end
local players = Qem.players

CreateThread(function()
    local rechecked = GetGameTimer()
    while true do
        Wait(1000)
        local now = GetGameTimer()
        if now - rechecked >= Qem.RECHECK_MS then
            rechecked = now
            Qem.recheckAll()
        end
        for id, p in pairs(players) do
            Qem.ringOut(id, p, now)
            Qem.followPlayer(id, p)
        end
    end
end)

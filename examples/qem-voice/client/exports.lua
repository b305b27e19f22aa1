-- QEM Voice example, client side: for other client scripts,
-- exports['qem-voice']:name(...).

if not QEM_CONFIG then return end

exports('isTalking', function(serverId) return Qem.talking[tonumber(serverId)] == true end)
exports('getTalking', function()
    local out = {}
    for id in pairs(Qem.talking) do out[#out + 1] = id end
    table.sort(out)
    return out
end)
exports('setRange', function(mode) return Qem.setRange(mode) end)
exports('getRange', function() return Qem.mine().mode or 'normal' end)
exports('setRadioVolume', function(percent)
    local v = tonumber(percent)
    if not Qem.isRadioVolume(v) then return false end
    Qem.setRadioVolume(v)
    return true
end)
exports('isMuted', function() return Qem.mine().muted == true end)

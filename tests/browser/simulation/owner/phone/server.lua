-- Dials through the voice resource; says in the log what it answered and
-- when a call it placed ends.
RegisterNetEvent('phone:dial', function(target)
    local caller = source
    local ok = exports['qem-voice']:startCall(caller, target, false)
    print(('phone: %d dials %s: %s'):format(caller, tostring(target), ok and 'connected' or 'refused'))
end)

AddEventHandler('qem-voice:callEnded', function(a, b)
    print(('phone: the call of %d and %d ended'):format(a, b))
end)

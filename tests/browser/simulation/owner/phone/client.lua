-- /phone 4: call player 4 at once.
RegisterCommand('phone', function(_, args)
    TriggerServerEvent('phone:dial', tonumber(args[1]) or 0)
end, false)

return { shout = function(s) return s:upper() .. "!\0" end }

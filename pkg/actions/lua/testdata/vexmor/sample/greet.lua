-- A module of the embedded test tree: loads a sibling and a runtime module.
local util = require("vexmor/sample/nested/util")
local strings = require("strings")
local name, file = ...
return {
  greet = function(who) return util.shout("hello, " .. strings.trim(who)) end,
  name = name,
  file = file,
}

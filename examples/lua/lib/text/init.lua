-- Text helpers: splitting text into words and wrapping words into lines.
local text = {}

text.wrap = require("text.wrap")

-- A word is a run of letters, digits and apostrophes, compared in lower case.
function text.words(s)
  local words = {}
  for word in s:gmatch("[%w']+") do
    words[#words + 1] = word:lower()
  end
  return words
end

return text

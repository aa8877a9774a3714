-- Greedy wrapping: each line takes as many words as fit in the width. Widths count
-- characters, not bytes, so that UTF-8 words from the command line line up.
local function width_of(s)
  return utf8.len(s) or #s
end

return function(s, width)
  local lines, line = {}, nil
  for word in s:gmatch("%S+") do
    if line == nil then
      line = word
    elseif width_of(line) + 1 + width_of(word) <= width then
      line = line .. " " .. word
    else
      lines[#lines + 1] = line
      line = word
    end
  end
  lines[#lines + 1] = line
  return lines
end

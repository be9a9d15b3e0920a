v = AviSource("tiny.avi")
v = v.AssumeFPS(23.976)
v
NewW=640
NewW=(NewW>v.Width)?v.Width:NewW
NewH=NewW*v.Height/v.Width
CW=(NewW%4)
CH=(NewH%2)
v.Spline64Resize(NewW-CW,NewH-CH)

v = AviSource("tiny.avi")
v = v.AssumeFPS(29.970)
v
CW=(v.Width%4)
CH=(v.Height%2)
v.Crop(0,0,-CW,-CH)

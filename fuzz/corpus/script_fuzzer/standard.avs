v = AviSource("tiny.avi")
v = v.AssumeFPS(25)
v
NewW=853
NewW=(NewW>v.Width)?v.Width:NewW
NewH=NewW*v.Height/v.Width
NewW=(NewW==853)?852:NewW
NewH=(NewH==479)?480:NewH
CW=(NewW%4)
CH=(NewH%2)
g = v.Spline64Resize(NewW-CW,NewH-CH)
g
(g.Width>848)?g.Crop(2,0,-2,0):last

# language
x = -7 % 4 + 7 / 2 * 100
b = (x >= 297 && !false) || "a" + "b" == "AB"
c = b ? 1.5 : 2
v = AviSource("tiny.avi").AssumeFPS(30000, 1001)
v.Spline64Resize(8, 8, 0.5, 0, -0.5, 0).Crop(2, 2, -2, -2)
return last

AviSource("tiny.avi")
Crop(0, 0, -(Width % 2), -(Height % 2))

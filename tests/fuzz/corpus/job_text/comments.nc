G1 X1 (open comment
M3 S1000

